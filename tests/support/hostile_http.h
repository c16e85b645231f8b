#pragma once
// What the API's tests and bench/api send as a hostile local program would:
// request bodies that decompress to far more than they weigh (zeros, built
// a megabyte at a time, never held whole), and a client socket with a small
// receive window, for clients that never read their answers.
// Users link zlib and brotlienc.

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanta_test {

// `data` compressed whole by zlib; windowBits 31 gives the gzip format, 15
// the zlib ("deflate") format.
inline std::string zlibCompressed(const std::string& data, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

// `data` compressed whole by brotli.
inline std::string brotliCompressed(const std::string& data, int quality = 1) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// `bytes` zero bytes compressed by zlib at its best ratio; windowBits 31
// gives the gzip format, 15 the zlib ("deflate") format.
inline std::string zlibCompressedZeros(size_t bytes, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<char> buffer(1 << 16);
  for (size_t left = bytes; left > 0;) {
    const size_t n = std::min(left, zeros.size());
    left -= n;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// `bytes` zero bytes in brotli (quality 1: quick, and zeros shrink anyway).
inline std::string brotliCompressedZeros(size_t bytes) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 1);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<uint8_t> buffer(1 << 16);
  for (size_t left = bytes;;) {
    const size_t n = std::min(left, zeros.size());
    left -= n;
    const BrotliEncoderOperation op = left == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    size_t availableIn = n;
    const auto* nextIn = reinterpret_cast<const uint8_t*>(zeros.data());
    do {
      size_t availableOut = buffer.size();
      uint8_t* nextOut = buffer.data();
      BrotliEncoderCompressStream(state, op, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - availableOut);
    } while (availableIn > 0 || BrotliEncoderHasMoreOutput(state));
    if (op == BROTLI_OPERATION_FINISH) break;
  }
  BrotliEncoderDestroyInstance(state);
  return out;
}

// A connection to the loopback port (with `receiveWindow`, a receive
// buffer that small); -1 on failure.
inline int connectToLoopback(int port, int receiveWindow = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveWindow > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof(receiveWindow));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection to the loopback port whose receive window stays small, so
// that the answers it never reads stay with the server; -1 on failure.
inline int connectWithSmallWindow(int port) { return connectToLoopback(port, 4096); }

}  // namespace corvanta_test
