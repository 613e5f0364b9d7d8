# cmake -DOUTPUT=<header> -DDFU_UTIL=<path> -DLIBUSB=<path> -DFW_DFU=<path> -DFW_BIN=<path> -P CarriedDigests.cmake
# Writes the SHA-256 of each file that the program carries into a header that the files library compiles
# in, so that the program can tell its unpacked copies from damaged ones. The header is rewritten only
# when a digest changed.
set(body "// Made by the build from the carried files (cmake/CarriedDigests.cmake).\n#pragma once\n\n")
string(APPEND body "namespace Files::built {\n\n")
foreach(pair dfu_util_executable:DFU_UTIL libusb_library:LIBUSB desired_FW_dfu:FW_DFU desired_FW_bin:FW_BIN)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 var)
    if(NOT EXISTS "${${var}}")
        message(FATAL_ERROR "carried file ${${var}} (${name}) not found")
    endif()
    file(SHA256 "${${var}}" digest)
    string(APPEND body "inline constexpr char ${name}[] = \"${digest}\";\n")
endforeach()
string(APPEND body "\n} // namespace Files::built\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")
