#include "service/encoder/encoder_selection.h"

#include <mutex>

namespace corvanta::service {

namespace encoder_selection_detail {

std::string& storage() {
    static std::string instance;
    return instance;
}

std::mutex& storage_mutex() {
    static std::mutex instance;
    return instance;
}

}  // namespace encoder_selection_detail

namespace encoder_selection {

std::string get() {
    std::lock_guard<std::mutex> lock(encoder_selection_detail::storage_mutex());
    return encoder_selection_detail::storage();
}

void set(const std::string& id) {
    std::lock_guard<std::mutex> lock(encoder_selection_detail::storage_mutex());
    encoder_selection_detail::storage() = id;
}

void clear() {
    std::lock_guard<std::mutex> lock(encoder_selection_detail::storage_mutex());
    encoder_selection_detail::storage().clear();
}

}  // namespace encoder_selection

}  // namespace corvanta::service
