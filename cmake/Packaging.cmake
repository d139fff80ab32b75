# Installation and the Debian package (cpack -G DEB in a Linux build directory).
# The programs live in lib/quorvel/, beside the modules they load (the face engine, the download);
# bin/quorvel is the launcher that gives the window a working directory of the user's own.
set(QUORVEL_PRIVATE_DIR lib/quorvel)

foreach(program IN ITEMS quorvel realesrgan-ncnn-vulkan quorvel-faces)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${QUORVEL_PRIVATE_DIR})
    endif()
endforeach()
foreach(module IN ITEMS quorvel-face-engine quorvel-download)
    if(TARGET ${module})
        install(TARGETS ${module} LIBRARY DESTINATION ${QUORVEL_PRIVATE_DIR})
    endif()
endforeach()
install(PROGRAMS packaging/quorvel-launcher.sh DESTINATION bin RENAME quorvel)
# The engine's command line needs no working directory: a link puts it on the PATH as it is.
if(TARGET quorvel-faces)
    file(CREATE_LINK ../${QUORVEL_PRIVATE_DIR}/quorvel-faces ${CMAKE_CURRENT_BINARY_DIR}/quorvel-faces.link SYMBOLIC)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvel-faces.link DESTINATION bin RENAME quorvel-faces)
endif()
install(FILES assets/styles.css DESTINATION share/quorvel)
install(FILES packaging/quorvel.desktop DESTINATION share/applications)
install(FILES packaging/quorvel.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES packaging/quorvel.png DESTINATION share/icons/hicolor/256x256/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT "Quorvel developers <quorvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Improves one picture at a time: upscaling and face restoration")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop application that shows a picture and its improved version side by side. It upscales through \
the realesrgan-ncnn-vulkan command-line program (a stand-in of its own is included) and restores faces.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# What no linked library names: the X11 and picture-format plugins Qt loads.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-image-formats-plugins")
include(CPack)
