# Every dependency comes from a Debian package (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Debian ships cpp-httplib compiled; its .pc file carries the OpenSSL, zlib and
# brotli defines it was built with, which every includer must share.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json 3.11 REQUIRED)
# The local API's connections and request parser: Boost.Asio and Boost.Beast,
# header-only in Debian's Boost 1.74 (libboost-dev; Boost.System is
# header-only there too). Its request bodies are decoded with zlib and brotli.
find_package(Boost 1.74 REQUIRED CONFIG)
find_package(ZLIB REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# The tests and bench/api compress request bodies (and bombs) as clients do.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)

pkg_check_modules(AVFORMAT REQUIRED IMPORTED_TARGET libavformat)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec)
pkg_check_modules(AVUTIL REQUIRED IMPORTED_TARGET libavutil)
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)
pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)

pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xfixes xtst xcomposite xres xrandr xi xdamage)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)

if(CORVANTA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(CORVANTA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
