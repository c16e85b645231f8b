#include "service/selftest/selftests.h"

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using corvanta_test::run_program;

std::vector<std::map<std::string, std::string>> probe_streams(const std::string& path,
                                                              const corvanta_test::TempDir& dir) {
    const auto probe = corvanta_test::probe_file(
        path, "stream=codec_type,codec_name,profile,width,height,nb_read_packets,sample_rate,channels,time_base", dir);
    EXPECT_FALSE(probe.streams.empty()) << "ffprobe could not read " << path;
    return probe.streams;
}

TEST(EncodeSelfTest, CommandLineWritesAFileFfmpegAccepts) {
    corvanta_test::TempDir dir;
    const std::string path = (dir / "selftest.mp4").string();
    const corvanta_test::Run r =
        run_program(corvanta_test::builtProgram("corvanta-core").string(), {"--selftest-encode", path}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const auto streams = probe_streams(path, dir);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("codec_type"), "video");
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("profile"), "High");
    EXPECT_EQ(streams[0].at("width"), "1280");
    EXPECT_EQ(streams[0].at("height"), "720");
    EXPECT_EQ(streams[0].at("time_base"), "1/90000");
    EXPECT_EQ(streams[0].at("nb_read_packets"), "60");
    EXPECT_EQ(streams[1].at("codec_type"), "audio");
    EXPECT_EQ(streams[1].at("codec_name"), "aac");
    EXPECT_EQ(streams[1].at("profile"), "LC");
    EXPECT_EQ(streams[1].at("sample_rate"), "48000");
    EXPECT_EQ(streams[1].at("channels"), "2");
    EXPECT_GE(std::stoi(streams[1].at("nb_read_packets")), 94);

    // Decodes from start to end without a single complaint.
    const corvanta_test::Run decode =
        run_program("ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, dir);
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.err, "");
}

TEST(EncodeSelfTest, UnwritablePathFailsAtTheWriter) {
    corvanta_test::TempDir dir;
    EXPECT_EQ(corvanta::service::run_encode_selftest((dir / "no-such-dir" / "x.mp4").string()), 9);
}

}  // namespace
