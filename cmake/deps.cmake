# Third-party libraries, all from Debian packages (scripts/deps installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The system-call filter of the session's sandbox.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
find_library(HTTPLIB_LIBRARY NAMES cpp-httplib REQUIRED)
add_library(kelo_ext_httplib INTERFACE)
target_include_directories(kelo_ext_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
# Debian's libcpp-httplib is built with OpenSSL; the compiled part must agree with the header's options.
target_compile_definitions(kelo_ext_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
target_link_libraries(kelo_ext_httplib INTERFACE ${HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto)

find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

if(KELO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KELO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
