#pragma once
// The process-wide encoder id chosen through the API. Only the encoder routes
// read and write it; recordings always use the default encoder.
//
// Threads: any thread; one mutex guards the stored id.

#include <string>

namespace corvanta::service::encoder_selection {

std::string get();  // empty until set
void set(const std::string& id);
void clear();

}  // namespace corvanta::service::encoder_selection
