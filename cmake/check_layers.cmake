# Fails when a source file includes a header of a higher layer. The layers, lowest first:
#   platform <- net <- links <- {proxy, control, turbo, sys} <- app
# The four modules in the middle stand side by side and do not include each other.
# System headers (POSIX, sockets, Win32) belong to platform alone: every other layer reaches the
# system through the os:: operations.
# Usage: cmake -DSRC=<src dir, absolute> -DSTAMP=<file to touch on success> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_platform platform)
set(allowed_net net platform)
set(allowed_links links net platform)
foreach(m proxy control turbo sys)
  set(allowed_${m} ${m} links net platform)
endforeach()
set(allowed_app app proxy control turbo sys links net platform)

set(system_headers "sys/[^>]*|unistd\\.h|fcntl\\.h|poll\\.h|signal\\.h|spawn\\.h|pwd\\.h|dlfcn\\.h|pthread\\.h|errno\\.h|"
    "netinet/[^>]*|arpa/[^>]*|net/[^>]*|netdb\\.h|ifaddrs\\.h|linux/[^>]*|"
    "windows\\.h|winsock2?\\.h|ws2tcpip\\.h|ws2def\\.h|mswsock\\.h|mstcpip\\.h|iphlpapi\\.h|bcrypt\\.h|wincrypt\\.h|"
    "shlobj\\.h|shellapi\\.h|winreg\\.h|io\\.h|direct\\.h|process\\.h")
string(REPLACE ";" "" system_headers "${system_headers}")
set(bad "")
foreach(layer platform net links proxy control turbo sys app)
  file(GLOB_RECURSE files ${SRC}/${layer}/*.h ${SRC}/${layer}/*.cpp)
  foreach(f ${files})
    if(NOT layer STREQUAL "platform")
      file(STRINGS ${f} system_includes REGEX "^#[ \t]*include[ \t]*<(${system_headers})>")
      foreach(line ${system_includes})
        file(RELATIVE_PATH rel ${SRC} ${f})
        string(APPEND bad "  src/${rel}: ${line} (system headers belong in platform/)\n")
      endforeach()
    endif()
    file(STRINGS ${f} includes REGEX "^#include \"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      if(NOT target IN_LIST allowed_${layer})
        file(RELATIVE_PATH rel ${SRC} ${f})
        string(APPEND bad "  src/${rel}: ${line} (${layer} may include only: ${allowed_${layer}})\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes against the layer order:\n${bad}")
endif()
file(TOUCH ${STAMP})
