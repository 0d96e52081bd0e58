# thraxel_proto(<name> PROTOS <file.proto>... [IMPORT_DIRS ...] [GRPC])
#
# Generates C++ from the schema files at build time and wraps the result in the
# static library `thraxel_<name>`. Includes are rooted at the build's proto
# output folder with the path relative to proto/, e.g.
#   proto/config/config.proto  ->  #include "config/config.pb.h"
# Generated code is compiled without our warning flags.

find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG QUIET)
find_program(THRAXEL_GRPC_CPP_PLUGIN grpc_cpp_plugin)

set(THRAXEL_PROTO_ROOT "${PROJECT_SOURCE_DIR}/proto")
set(THRAXEL_PROTO_OUT "${PROJECT_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${THRAXEL_PROTO_OUT}")

function(thraxel_proto name)
  cmake_parse_arguments(ARG "GRPC" "" "PROTOS;IMPORT_DIRS" ${ARGN})
  set(_srcs)
  foreach(_proto IN LISTS ARG_PROTOS)
    get_filename_component(_abs "${_proto}" ABSOLUTE)
    file(RELATIVE_PATH _rel "${THRAXEL_PROTO_ROOT}" "${_abs}")
    string(REGEX REPLACE "\\.proto$" "" _stem "${_rel}")
    set(_outs "${THRAXEL_PROTO_OUT}/${_stem}.pb.cc" "${THRAXEL_PROTO_OUT}/${_stem}.pb.h")
    set(_plugin_args)
    if(ARG_GRPC)
      if(NOT THRAXEL_GRPC_CPP_PLUGIN)
        message(FATAL_ERROR "grpc_cpp_plugin not found: run scripts/setup.sh")
      endif()
      list(APPEND _outs "${THRAXEL_PROTO_OUT}/${_stem}.grpc.pb.cc" "${THRAXEL_PROTO_OUT}/${_stem}.grpc.pb.h")
      set(_plugin_args --grpc_out=${THRAXEL_PROTO_OUT} --plugin=protoc-gen-grpc=${THRAXEL_GRPC_CPP_PLUGIN})
    endif()
    set(_includes -I "${THRAXEL_PROTO_ROOT}")
    foreach(_dir IN LISTS ARG_IMPORT_DIRS)
      list(APPEND _includes -I "${_dir}")
    endforeach()
    add_custom_command(
      OUTPUT ${_outs}
      COMMAND protobuf::protoc --cpp_out=${THRAXEL_PROTO_OUT} ${_plugin_args} ${_includes} "${_abs}"
      DEPENDS "${_abs}" protobuf::protoc
      COMMENT "Generating C++ from ${_rel}"
      VERBATIM)
    list(APPEND _srcs ${_outs})
  endforeach()
  add_library(thraxel_${name} STATIC ${_srcs})
  target_include_directories(thraxel_${name} SYSTEM PUBLIC "${THRAXEL_PROTO_OUT}")
  target_link_libraries(thraxel_${name} PUBLIC protobuf::libprotobuf)
  if(ARG_GRPC)
    target_link_libraries(thraxel_${name} PUBLIC gRPC::grpc++)
  endif()
endfunction()
