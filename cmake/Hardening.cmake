# Debian's hardening build flags (those dpkg-buildflags gives with hardening=+all): fortified libc
# calls, stack protector, read-only relocations bound at start-up, position-independent
# executables. On by default so that the packaged programs are built like Debian's own; the
# sanitizer and fuzzer trees leave them out, as they bring their own instrumentation.
option(RFID_HARDENING "Build with Debian's hardening flags" ON)

set(RFID_HARDENED OFF)
if(RFID_HARDENING AND NOT RFID_SANITIZE AND NOT RFID_BUILD_FUZZ)
  set(RFID_HARDENED ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # _FORTIFY_SOURCE only acts with optimisation; a Debug tree would warn about it.
  add_compile_options(-fstack-protector-strong
                      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
