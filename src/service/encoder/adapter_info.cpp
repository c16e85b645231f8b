#include "service/encoder/adapter_info.h"

#include "platform/x264_session.h"

namespace corvanta::service {

AdapterInfo probe_adapter_info() {
    AdapterInfo info;
    info.vendor = "software";
    info.gpu_name = platform::H264CompressionSession::encoderName();
    return info;
}

}  // namespace corvanta::service
