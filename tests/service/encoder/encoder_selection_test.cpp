#include "service/encoder/encoder_selection.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "service/encoder/adapter_info.h"

namespace {

namespace selection = corvanta::service::encoder_selection;

TEST(EncoderSelection, HoldsOneIdForTheProcess) {
    EXPECT_EQ(selection::get(), "");
    selection::set("nvenc_h264_tex");  // not checked against the registry
    EXPECT_EQ(selection::get(), "nvenc_h264_tex");
    selection::set("");
    EXPECT_EQ(selection::get(), "");
    selection::set("videotoolbox_h264_tex");
    selection::clear();
    EXPECT_EQ(selection::get(), "");

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string mine = "encoder_" + std::to_string(t);
            for (int i = 0; i < 1000; ++i) {
                selection::set(mine);
                const std::string seen = selection::get();
                EXPECT_EQ(seen.rfind("encoder_", 0), 0u) << seen;
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST(AdapterInfo, NamesTheEncoderThatDoesTheWork) {
    const corvanta::service::AdapterInfo info = corvanta::service::probe_adapter_info();
    EXPECT_EQ(info.vendor, "software");
    EXPECT_EQ(info.gpu_name.rfind("libx264 core ", 0), 0u) << info.gpu_name;
    EXPECT_EQ(info.windows_driver_version, "");
    EXPECT_EQ(info.nvenc_driver_major + info.nvenc_driver_minor + info.nvenc_required_major + info.nvenc_required_minor,
              0u);
    const corvanta::service::AdapterInfo again = corvanta::service::probe_adapter_info();
    EXPECT_EQ(again.gpu_name, info.gpu_name);
}

}  // namespace
