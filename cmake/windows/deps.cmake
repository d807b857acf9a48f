# The dependencies of the Windows build: Debian's header-only libraries (only their folders are
# shown to the cross compiler, never the host's whole /usr/include) and OpenSSL built for mingw
# (LOOMLINK_OPENSSL_ROOT, made by cmake/windows/openssl.sh).
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir boost fmt spdlog nlohmann)
  if(NOT EXISTS ${host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${host_headers})
target_compile_definitions(Boost::headers INTERFACE BOOST_URL_NO_LIB)
# Boost.URL is compiled into the program from its own sources (asio_impl.cpp).
add_library(Boost::url ALIAS Boost::headers)
add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE Boost::headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE Boost::headers)

if(NOT LOOMLINK_OPENSSL_ROOT)
  message(FATAL_ERROR "LOOMLINK_OPENSSL_ROOT: the folder of OpenSSL built for mingw (cmake/windows/openssl.sh)")
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${LOOMLINK_OPENSSL_ROOT}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${LOOMLINK_OPENSSL_ROOT}/include INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${LOOMLINK_OPENSSL_ROOT}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
find_package(Threads REQUIRED)
