# Installation and the Debian package (cpack -G DEB in a Linux build directory; packaging/make-deb.sh).
# The programs live in a private folder of the multiarch library directory, beside the modules they load
# (the face engine, the download); bin/quorvel is the launcher that gives the window a working directory of
# the user's own.
set(QUORVEL_PACKAGE_MAINTAINER "The Quorvel developers <quorvel@users.noreply.github.com>"
    CACHE STRING "The Debian package's maintainer, name and address")
set(QUORVEL_HOMEPAGE "https://github.com/quorvel/quorvel" CACHE STRING "The project's home page")
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(QUORVEL_PRIVATE_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/quorvel)
else()
    set(QUORVEL_PRIVATE_DIR lib/quorvel)
endif()
set(doc_dir share/doc/quorvel)
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)

foreach(program IN ITEMS quorvel realesrgan-ncnn-vulkan quorvel-faces)
    install(TARGETS ${program} RUNTIME DESTINATION ${QUORVEL_PRIVATE_DIR})
endforeach()
foreach(module IN ITEMS quorvel-face-engine quorvel-download)
    install(TARGETS ${module} LIBRARY DESTINATION ${QUORVEL_PRIVATE_DIR})
endforeach()
configure_file(${packaging_dir}/quorvel-launcher.sh.in ${generated_dir}/quorvel @ONLY)
install(PROGRAMS ${generated_dir}/quorvel DESTINATION bin)
# The engine's command line needs no working directory: a link puts it on the PATH as it is.
file(RELATIVE_PATH to_private ${CMAKE_INSTALL_PREFIX}/bin ${CMAKE_INSTALL_PREFIX}/${QUORVEL_PRIVATE_DIR})
file(CREATE_LINK ${to_private}/quorvel-faces ${generated_dir}/quorvel-faces.link SYMBOLIC)
install(FILES ${generated_dir}/quorvel-faces.link DESTINATION bin RENAME quorvel-faces)
install(FILES assets/styles.css DESTINATION share/quorvel)
install(FILES packaging/quorvel.desktop DESTINATION share/applications)
install(FILES packaging/quorvel.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES packaging/quorvel.png DESTINATION share/icons/hicolor/256x256/apps)
configure_file(${packaging_dir}/io.github.quorvel.Quorvel.metainfo.xml.in
    ${generated_dir}/io.github.quorvel.Quorvel.metainfo.xml @ONLY)
install(FILES ${generated_dir}/io.github.quorvel.Quorvel.metainfo.xml DESTINATION share/metainfo)
configure_file(${packaging_dir}/copyright.in ${generated_dir}/copyright @ONLY)
install(FILES ${generated_dir}/copyright DESTINATION ${doc_dir})

# The changelog's newest entry is the package's version.
file(STRINGS ${packaging_dir}/changelog.in newest_entry LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern ${PROJECT_VERSION})
if(NOT newest_entry MATCHES "^quorvel \\(${version_pattern}\\) ")
    message(FATAL_ERROR "packaging/changelog.in: the newest entry is not for version ${PROJECT_VERSION}")
endif()

# Manual pages and the changelog compressed as Debian wants them: gzip -9 without a name or a time stamp,
# so the same sources give the same bytes. Made at configure time; an edited source configures again.
function(quorvel_install_gzipped source destination)
    get_filename_component(name ${source} NAME)
    string(REGEX REPLACE "\\.in$" "" name ${name})
    configure_file(${source} ${generated_dir}/${name} @ONLY)
    execute_process(COMMAND gzip -9n -c ${generated_dir}/${name}
        OUTPUT_FILE ${generated_dir}/${name}.gz RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip failed on ${generated_dir}/${name}")
    endif()
    install(FILES ${generated_dir}/${name}.gz DESTINATION ${destination} ${ARGN})
endfunction()
quorvel_install_gzipped(${packaging_dir}/man/quorvel.1 share/man/man1)
quorvel_install_gzipped(${packaging_dir}/man/quorvel-faces.1 share/man/man1)
quorvel_install_gzipped(${packaging_dir}/changelog.in ${doc_dir} RENAME changelog.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT "${QUORVEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "picture enhancer: upscaling and face restoration")
# Lines of at most 80 characters, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION "\
Quorvel is a desktop application that improves one picture at a time and
shows the input and the result side by side.
 - Upscaling runs the command-line upscaler realesrgan-ncnn-vulkan with one of
   its three models. A stand-in of the project's own, with the same command
   line, is included.
 - Face restoration finds every face of the picture, restores it with one of
   four models (three GFPGAN versions and RestoreFormer) and enlarges the whole
   picture two to four times. It runs on the processor with an engine of the
   project's own; the models' weights are downloaded on first use.
The package also holds quorvel-faces, the face-restoration engine on the
command line.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUORVEL_HOMEPAGE}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# What no linked library names: the X11 and picture-format plugins Qt loads.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-image-formats-plugins")
# "Carpeta Salida" asks the desktop to open the output folder, through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
