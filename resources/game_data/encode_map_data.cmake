# cmake -DPROTOC=... -DSCHEMA_DIR=... -DINPUT=... -DOUTPUT=... -DTMP=... -P encode_map_data.cmake
get_filename_component(out_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
execute_process(
  COMMAND ${PROTOC} --encode=proto_struct_common.MapDataCollection
    --proto_path=${SCHEMA_DIR} proto_struct_common.proto
  INPUT_FILE ${INPUT}
  OUTPUT_FILE ${TMP}
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${TMP})
  message(FATAL_ERROR "encoding ${INPUT} failed: ${err}")
endif()
file(RENAME ${TMP} ${OUTPUT})
