# Unity build, which scripts/test turns on (VUSK_UNITY): CMake compiles each
# target's sources in batches of eight, one compiler run per batch, so the
# headers are parsed and their inline code generated once per batch rather
# than once per file, which is most of the sanitizer build's compile time
# on a small machine. Every file is still compiled with the same flags and
# warnings; only per-file builds (VUSK_UNITY off, the default) show that a
# file includes everything it uses.
#
# The files listed below are compiled on their own: each defines a helper
# under the same name as another file of its target (in an anonymous
# namespace, or an overload that becomes ambiguous), or hands an
# anonymous-namespace type to a template, which g++ reports
# (-Wsubobject-linkage) when the file is not the main file. A file that
# clashes the same way goes on the list.
option(VUSK_UNITY "Compile each target's sources in batches (unity build)" OFF)
if(VUSK_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

set(VUSK_UNITY_ALONE
  libs/client/src/async/connect_via.cpp
  libs/client/src/async/connection.cpp
  libs/client/src/async/transport.cpp
  libs/client/src/attest.cpp
  libs/client/tests/calls_test.cpp
  libs/client/tests/conditions_test.cpp
  libs/client/tests/stream_reply_test.cpp
  libs/quib/src/server_endpoint.cpp
  libs/quib/tests/connection_test.cpp
  libs/segment/src/stream_relay.cpp
  libs/segment/src/subscriber_core.cpp
  libs/vsb3/tests/typed_text_test.cpp
  services/fuse/src/embedded.cpp
  services/fuse/src/mount.cpp
  services/nfs/tests/home_test.cpp
  services/tolvd/src/url.cpp
  services/tolvd/tests/command_line_test.cpp
  services/tolvd/tests/frame_reader_test.cpp
  services/tolvd/tests/repo_test.cpp
  services/tolvd/tests/serve_test.cpp
  services/vuskd/src/acl/ring_config.cpp
  services/vuskd/src/repository/filesystem/tree_entries.cpp
  services/vuskd/src/repository/sqlite/sqlite_tips.cpp
  services/vuskd/src/repository/sqlite/sqlite_wal_batch.cpp
  services/vuskd/tests/acl_manager_test.cpp
  services/vuskd/tests/daemon_intake_test.cpp
  services/vuskd/tests/filesystem_durability_test.cpp
  services/vuskd/tests/filesystem_shared_flush_test.cpp
  services/vuskd/tests/filesystem_temporaries_test.cpp
  tools/cli/src/vusk/chunk_cmd.cpp
  tools/cli/src/vusk/fetch_cmds.cpp
  tools/cli/src/vusk/headers_cmd.cpp
  tools/cli/src/vusk/history_cmd.cpp
  tools/cli/src/vusk/key_cmds.cpp
  tools/cli/src/vusk/one_shot_cmds.cpp
  tools/cli/src/vusk/ring2_cmd.cpp
  tools/cli/src/vusk/route_cmds.cpp
  tools/cli/src/vusk/route_local_cmds.cpp
  tools/cli/src/vusk/scheme_cmds.cpp
  tools/cli/src/vusk/sync_cmds.cpp)

function(vusk_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vusk_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target exists: marks the listed files in every
# directory that has a target.
function(vusk_unity_exceptions)
  if(NOT VUSK_UNITY)
    return()
  endif()
  vusk_collect_targets(${CMAKE_SOURCE_DIR} targets)
  list(TRANSFORM VUSK_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE files)
  set_source_files_properties(${files} TARGET_DIRECTORY ${targets}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # Upstream C code is built as it comes, and each hostile probe keeps its
  # own small helpers.
  set_target_properties(blake3 PROPERTIES UNITY_BUILD OFF)
  if(TARGET hostile_tests)
    set_target_properties(hostile_tests PROPERTIES UNITY_BUILD OFF)
  endif()
endfunction()
