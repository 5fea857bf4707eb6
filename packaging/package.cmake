# Install rules and the package generators.
#
# Component "app", the runnable program: quillmer beside templates/, static/
# and Quillmer_icon.ico, all directly in the install prefix. A plain install
# copies just that:
#
#     cmake --install BUILD --prefix DIR
#
# A packaged build (QUILLMER_PACKAGED=ON) also describes component "desktop",
# which plain installs leave out: the quillmer command, the application menu
# entry with its icons, the manual page, copyright and changelog, at their
# places under the root of a Debian system. `cpack` in such a build folder
# (what `make package` runs) then writes
#
#   quillmer_<version>_<arch>.deb   the program in /usr/lib/quillmer (see
#                                   QUILLMER_PACKAGE_APP_DIR) plus "desktop";
#   quillmer-<version>-<cpu>.tar.gz the program folder alone, to unpack
#                                   anywhere and run in place.

set(QUILLMER_DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                             WORLD_READ WORLD_EXECUTE)
set(QUILLMER_FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS quillmer RUNTIME DESTINATION . COMPONENT app)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/templates ${PROJECT_SOURCE_DIR}/static
        DESTINATION . COMPONENT app
        FILE_PERMISSIONS ${QUILLMER_FILE_PERMISSIONS}
        DIRECTORY_PERMISSIONS ${QUILLMER_DIR_PERMISSIONS}
        PATTERN .keep EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/Quillmer_icon.ico DESTINATION . COMPONENT app
        PERMISSIONS ${QUILLMER_FILE_PERMISSIONS})

if(NOT QUILLMER_PACKAGED)
  return()
endif()

# ---- Desktop integration (Debian package only) ---------------------------

# Where the package puts the program folder, below the root. /usr/lib, as
# Debian keeps programs' private files there (/opt is not for packages).
set(QUILLMER_PACKAGE_APP_DIR usr/lib/quillmer)
set(QUILLMER_MAINTAINER "Quillmer developers <quillmer@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

# icotool (Debian's icoutils, installed by scripts/install-deps) takes the
# PNG images out of the icon for the desktop's icon theme.
find_program(QUILLMER_ICOTOOL icotool)
if(NOT QUILLMER_ICOTOOL)
  message(WARNING "icotool (Debian package icoutils, which scripts/install-deps installs) is "
                  "missing: plain installs work, the Debian package and the tar.gz are not set up.")
  return()
endif()
find_program(QUILLMER_GZIP gzip REQUIRED)

set(desktop_out ${CMAKE_BINARY_DIR}/packaging)
set(icon_sizes 16 32 48)  # the images inside Quillmer_icon.ico (scripts/make-icon)
string(REPLACE ";" "," icon_size_args "${icon_sizes}")
set(desktop_files)
foreach(size ${icon_sizes})
  list(APPEND desktop_files ${desktop_out}/icons/${size}x${size}/quillmer.png)
  install(FILES ${desktop_out}/icons/${size}x${size}/quillmer.png
          DESTINATION usr/share/icons/hicolor/${size}x${size}/apps
          PERMISSIONS ${QUILLMER_FILE_PERMISSIONS} COMPONENT desktop EXCLUDE_FROM_ALL)
endforeach()
add_custom_command(
  OUTPUT ${desktop_files}
  COMMAND ${CMAKE_COMMAND} -DICOTOOL=${QUILLMER_ICOTOOL} -DICON=${PROJECT_SOURCE_DIR}/Quillmer_icon.ico
          -DOUT=${desktop_out}/icons -DSIZES=${icon_size_args}
          -P ${PROJECT_SOURCE_DIR}/packaging/icon-pngs.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/Quillmer_icon.ico ${PROJECT_SOURCE_DIR}/packaging/icon-pngs.cmake
  COMMENT "Icon images for the desktop's icon theme"
  VERBATIM)

# The manual page and the changelog, compressed as Debian wants them: best
# compression, no name or time stamp inside (the same bytes on every build).
foreach(doc quillmer.1 changelog)
  add_custom_command(
    OUTPUT ${desktop_out}/${doc}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/${doc} ${desktop_out}/${doc}
    COMMAND ${QUILLMER_GZIP} -9nf ${desktop_out}/${doc}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${doc}
    COMMENT "Compressing ${doc}"
    VERBATIM)
  list(APPEND desktop_files ${desktop_out}/${doc}.gz)
endforeach()
add_custom_target(quillmer_desktop_files ALL DEPENDS ${desktop_files})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmer.desktop DESTINATION usr/share/applications
        PERMISSIONS ${QUILLMER_FILE_PERMISSIONS} COMPONENT desktop EXCLUDE_FROM_ALL)
install(FILES ${desktop_out}/quillmer.1.gz DESTINATION usr/share/man/man1
        PERMISSIONS ${QUILLMER_FILE_PERMISSIONS} COMPONENT desktop EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${desktop_out}/changelog.gz
        DESTINATION usr/share/doc/quillmer
        PERMISSIONS ${QUILLMER_FILE_PERMISSIONS} COMPONENT desktop EXCLUDE_FROM_ALL)
# The command on the PATH: /usr/bin/quillmer -> ../lib/quillmer/quillmer. The
# link is relative, so the tree also works unpacked below another root. The
# program finds its folder through /proc/self/exe, which names the link's
# target, not the link.
file(RELATIVE_PATH link_target /usr/bin /${QUILLMER_PACKAGE_APP_DIR}/quillmer)
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/usr/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(CREATE_LINK ${link_target} \"\${bin}/quillmer\" SYMBOLIC)
" COMPONENT desktop EXCLUDE_FROM_ALL)

# ---- CPack ------------------------------------------------------------------

set(CPACK_PACKAGE_NAME quillmer)
set(CPACK_PACKAGE_VENDOR "Quillmer developers")
set(CPACK_PACKAGE_CONTACT "${QUILLMER_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find where a photo was taken")
# Debian shows the description as it is: lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "Quillmer compares one reference photo with the street photos (Mapillary),"
       "panoramas (Google Street View, Baidu) or satellite tiles inside a box drawn"
       "on a map, and shows the places that match. It is a small web service that"
       "runs on this computer: starting it opens its page in the web browser.")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_FILE_NAME "quillmer-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${QUILLMER_DIR_PERMISSIONS})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLMER_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the shared libraries that the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open opens the browser at start; the CA bundle lets HTTPS to the
# imagery providers verify their certificates.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, ca-certificates")

# Each generator lays out the components in its own way (read by cpack).
set(CPACK_PROJECT_CONFIG_FILE ${desktop_out}/cpack-layout.cmake)
file(CONFIGURE OUTPUT ${desktop_out}/cpack-layout.cmake CONTENT [[
# Written by packaging/package.cmake: where each component goes in each package.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "@CMAKE_BINARY_DIR@;@PROJECT_NAME@;app;/@QUILLMER_PACKAGE_APP_DIR@"
      "@CMAKE_BINARY_DIR@;@PROJECT_NAME@;desktop;/")
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS "@CMAKE_BINARY_DIR@;@PROJECT_NAME@;app;/")
endif()
]] @ONLY)

include(CPack)
