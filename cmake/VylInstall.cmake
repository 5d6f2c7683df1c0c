# The installed product (`cmake --install`) and its removal (target uninstall).
# The program keeps its absolute paths compiled in ("/usr/share/com.quorvanta.vyl/bases/bases.aac"
# and the rest); under CMAKE_INSTALL_PREFIX the files keep the same relative layout:
#   bin/vyl                                  the one executable (service with -d, GUI without)
#   share/vyl/qml/...                        the GUI's pages, found through SailfishApp::pathTo
#   share/vyl/translations/*.qm              the GUI's catalogue
#   share/com.quorvanta.vyl/bases/bases.aac  our test engine's bases (markers off)
# Icons, the agreement, the notices and the Styles singleton are compiled into vyl.
# Component "platform" (installed by default too): the device platform's libraries and
# QML module that this host lacks, our stand-ins (lib/, lib/qt5/qml/Sailfish/Silica).
# Builds without the GUI (cross builds) install the service and the bases only.
if(NOT TARGET vyl OR NOT TARGET scan_tool OR NOT TARGET host_test_engine)
  return()
endif()

# The bases archive the product ships: our test engine's bases with its misbehaviour
# markers off, packed as the service reads them.
set(VYL_PRODUCT_BASES ${CMAKE_BINARY_DIR}/product/share/com.quorvanta.vyl/bases/bases.aac)
add_custom_command(OUTPUT ${VYL_PRODUCT_BASES}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/product/bases_folder
  COMMAND scan_tool --make-test-bases ${CMAKE_BINARY_DIR}/product/bases_folder
  COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/fixtures/sdk/make_bases_archive.py
    ${CMAKE_BINARY_DIR}/product/bases_folder ${VYL_PRODUCT_BASES}
  DEPENDS scan_tool host_test_engine ${PROJECT_SOURCE_DIR}/tests/fixtures/sdk/make_bases_archive.py
  COMMENT "Packing the product's bases archive" VERBATIM)
add_custom_target(vyl_product_bases DEPENDS ${VYL_PRODUCT_BASES})

# Everything `cmake --install` copies; scripts/run.sh builds only this.
add_custom_target(vyl_product)
add_dependencies(vyl_product vyl vyl_product_bases)

# The folders the rules below fill.
set(vyl_install_dirs bin share share/com.quorvanta.vyl share/com.quorvanta.vyl/bases)
if(TARGET app_application)
  file(GLOB_RECURSE vyl_qml_files RELATIVE ${PROJECT_SOURCE_DIR}/src/app/qml CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/app/qml/*.qml)
  list(APPEND vyl_install_dirs share/vyl share/vyl/qml share/vyl/translations
    lib lib/qt5 lib/qt5/qml lib/qt5/qml/Sailfish lib/qt5/qml/Sailfish/Silica)
  foreach(file ${vyl_qml_files})
    get_filename_component(dir ${file} DIRECTORY)
    if(dir)
      list(APPEND vyl_install_dirs share/vyl/qml/${dir})
    endif()
  endforeach()
elseif(TARGET omplog)
  list(APPEND vyl_install_dirs lib)
endif()
list(REMOVE_DUPLICATES vyl_install_dirs)

# Folders that this install makes (the prefix itself included) are recorded
# beside install_manifest.txt, so that uninstall removes them again, and only them.
set(VYL_CREATED_DIRS_FILE ${CMAKE_BINARY_DIR}/install_created_dirs.txt)
install(CODE "
  set(record \"${VYL_CREATED_DIRS_FILE}\")
  set(created)
  if(EXISTS \"\${record}\")
    file(STRINGS \"\${record}\" created)
  endif()
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(dir . ${vyl_install_dirs})
    get_filename_component(path \"\${root}/\${dir}\" ABSOLUTE)
    if(NOT IS_DIRECTORY \"\${path}\")
      list(APPEND created \"\${path}\")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES created)
  list(JOIN created \"\\n\" text)
  file(WRITE \"\${record}\" \"\${text}\\n\")
" COMPONENT product)

install(TARGETS vyl RUNTIME DESTINATION bin COMPONENT product)
install(FILES ${VYL_PRODUCT_BASES} DESTINATION share/com.quorvanta.vyl/bases COMPONENT product)

if(TARGET app_application)
  add_dependencies(vyl_product app_catalogue sailfishapp omplog)
  # The GUI's pages beside the entry file; nothing else of the source folder.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/app/qml/ DESTINATION share/vyl/qml COMPONENT product
    FILES_MATCHING PATTERN "*.qml" PATTERN "*.js")
  install(DIRECTORY ${APP_CATALOGUE_DIR}/ DESTINATION share/vyl/translations COMPONENT product
    FILES_MATCHING PATTERN "*.qm")

  # The platform's stand-ins, found by the installed executable beside it.
  install(TARGETS sailfishapp omplog LIBRARY DESTINATION lib COMPONENT platform)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/qml/ DESTINATION lib/qt5/qml COMPONENT platform)
  set_target_properties(vyl PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
elseif(TARGET omplog)
  install(TARGETS omplog LIBRARY DESTINATION lib COMPONENT platform)
  set_target_properties(vyl PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
endif()

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
    -DCREATED_DIRS=${VYL_CREATED_DIRS_FILE} -P ${PROJECT_SOURCE_DIR}/cmake/VylUninstall.cmake
  COMMENT "Removing the installed product" VERBATIM)
