# Batched compiles: every target compiles its C++ sources in batches of KD_UNITY_BATCH, each batch
# one translation unit that includes its sources, so that the Qt, Boost and standard headers they
# share are read and analysed once per batch instead of once per source (most of a compile's time
# here). KD_UNITY_BATCH=0 compiles every source on its own.
#
# CMake's own unity build names the sources by absolute paths, which would put the checkout's
# folder into every batch and keep a fresh clone from hitting the compiler cache; these batches
# name them relative to the batch file instead.
#
# A source that must compile on its own (its file-local names clash with another's, or it has
# compile settings of its own) sets the source property KD_NO_UNITY, in its target's folder.
set(KD_UNITY_BATCH 8 CACHE STRING "Sources compiled together in one translation unit (0: each alone)")

# Sources (from the top folder) that compile on their own: file-local names of theirs (log
# categories, the tests' fixtures and helpers) are also those of another source of the same target,
# or they include X11's headers, whose macros (None, Bool, Status) break the Qt headers after them.
set(kd_unity_alone
    devcloud/Raw.cpp
    kddb/SqliteDbAccessor.cpp
    kdsync/screenshare/X11ErrorTrap.cpp
    kdsync/screenshare/X11HotKeyRegistrar.cpp
    kdsync/screenshare/X11ScreenSource.cpp
    kdsync/screenshare/internal/X11ImageConvert.cpp
    kdsync/screenshare/kdDeviceContrStrip.cpp
    kdsync/screenshare/kdMediaShowThread.cpp
    kdsync/sync/errors/SyncErrorHandler.cpp
    kdsync/sync/passes/HeldRemovals.cpp
    kdsync/sync/passes/ServerPass.cpp
    kdsync/sync/run/TaskProcessor.cpp
    kdsync/sync/spaces/SyncRootIdentity.cpp
    kdsync/sync/spaces/SyncSourcerManager.cpp
    kdsync/sync/tasks/down/LocalPlacement.cpp
    kdsync/sync/tasks/up/UpAddFileTask.cpp
    kdsync/sync/tasks/up/UpModifyFileTask.cpp
    kdsync/sync/tasks/up/UpTaskSupport.cpp
    kdsync/ui/CCopyThreadHandler.cpp
    kdtvsdk/TervioLogin.cpp
    tests/chunklist/test_concurrent.cpp
    tests/chunklist/test_geometry.cpp
    tests/chunklist/test_incremental.cpp
    tests/chunklist/test_incremental_large.cpp
    tests/chunklist/test_prepare.cpp
    tests/chunklist/test_resume.cpp
    tests/desktop_e2e/DesktopFixture.cpp
    tests/devcloud_chunks/test_chunk_store.cpp
    tests/devcloud_model/test_model_folders.cpp
    tests/devcloud_model/test_model_http.cpp
    tests/devcloud_model/test_model_state.cpp
    tests/devcloud_model/test_model_teams.cpp
    tests/kddb/test_wal.cpp
    tests/kdfilemanage/test_watch.cpp
    tests/kdshellext/test_overlay.cpp
    tests/kdsync_analyze/test_mass_removal.cpp
    tests/kdsync_analyze/test_upload_analyzer.cpp
    tests/kdutils/test_md5.cpp
    tests/kdutils/test_zip.cpp
    tests/push/test_push_channel.cpp
    tests/screenshare/test_controller.cpp
    tests/screenshare/test_x11_source.cpp
    tests/sync_scenarios/test_safety_scenarios.cpp
    tests/transfer/test_transfer_devcloud.cpp
)

function(kd_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(batchable)
  set(any_batched OFF)
  set(sources 0)
  foreach(src ${srcs})
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$" OR src MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${src_dir}/${src}")
    endif()
    if(src MATCHES "^${CMAKE_BINARY_DIR}/")
      continue()
    endif()
    # A source two targets of one folder share is batched by both.
    get_source_file_property(batched "${src}" TARGET_DIRECTORY ${target} KD_UNITY_BATCHED)
    set(own)
    foreach(prop KD_NO_UNITY GENERATED HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS
                 COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${src}" TARGET_DIRECTORY ${target} ${prop})
      if(value)
        set(own ${prop})
        break()
      endif()
    endforeach()
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    math(EXPR sources "${sources} + 1")
    if(rel IN_LIST kd_unity_alone)
      set(own KD_NO_UNITY)
    endif()
    if(batched)
      set(any_batched ON)
    endif()
    if(batched OR NOT own)
      list(APPEND batchable "${src}")
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count EQUAL 0 OR (count EQUAL 1 AND NOT any_batched))
    return()
  endif()

  # Each source goes to the batch its path's hash names, among a power of two of batches (counted
  # from all the target's sources): a source added or removed changes one batch only, and the
  # others keep hitting the compiler cache.
  math(EXPR wanted "(${sources} + ${KD_UNITY_BATCH} - 1) / ${KD_UNITY_BATCH}")
  set(buckets 1)
  while(buckets LESS wanted)
    math(EXPR buckets "${buckets} * 2")
  endwhile()
  set(out_dir "${bin_dir}/kd_unity")
  set(used)
  foreach(src ${batchable})
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    string(MD5 hash "${rel}")
    string(SUBSTRING "${hash}" 0 6 hash)
    math(EXPR bucket "0x${hash} % ${buckets}")
    file(RELATIVE_PATH inc "${out_dir}" "${src}")
    string(APPEND batch_${bucket} "#include \"${inc}\"\n")
    list(APPEND used ${bucket})
  endforeach()
  list(REMOVE_DUPLICATES used)
  foreach(bucket ${used})
    set(file "${out_dir}/${target}_${bucket}.cpp")
    # Written only when its list changes, so that a new configure does not rebuild every batch.
    set(old "")
    if(EXISTS "${file}")
      file(READ "${file}" old)
    endif()
    if(NOT "${old}" STREQUAL "${batch_${bucket}}")
      file(WRITE "${file}" "${batch_${bucket}}")
    endif()
    target_sources(${target} PRIVATE "${file}")
  endforeach()
  set_source_files_properties(${batchable} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON
                              KD_UNITY_BATCHED ON)
  # A batch is not the main file of its sources: GCC's warning about a class of a header that uses
  # a type of a source's anonymous namespace is about main files only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(kd_unity_directory dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    kd_unity_target(${target})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kd_unity_directory("${sub}")
  endforeach()
endfunction()

# Called once at the end of the top folder's list, when every target has its sources.
function(kd_unity_all)
  if(KD_UNITY_BATCH GREATER 1)
    kd_unity_directory("${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
