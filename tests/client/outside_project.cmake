# A program outside the tree built against the installed package, as its users build one: the build
# installed into a fresh prefix, the examples configured there with find_package(Lumora), built with the
# build's compiler and flags (a sanitizer's runtime must be linked in), and run.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DCXX= -DCXX_FLAGS= -DLINKER_FLAGS= -P outside_project.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nexited with ${status}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect text)
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no '${text}' in:\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/build -G Ninja -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

run(${WORK_DIR}/build/list_cameras)
expect("2 camera(s)\n")
expect("\\\\.\\Lumora58Tzvex-1: Lumora 58T Camera, serial LUM58T-0002\n  VID:PID f1a5:058c, USB 2.00\n")
expect("  pipe 3: endpoint 0x83, max packet 1024\n")

run(${WORK_DIR}/build/capture_frame ${WORK_DIR}/frame.png)
expect("frame.png: 640 x 480, 8-bit grey\n")
# The PNG signature, then the header chunk: 640 x 480, 8 bits, grey.
file(READ ${WORK_DIR}/frame.png header LIMIT 26 HEX)
if(NOT header STREQUAL "89504e470d0a1a0a0000000d4948445200000280000001e00800")
  message(FATAL_ERROR "frame.png starts with ${header}, not a 640 x 480 8-bit grey PNG")
endif()
