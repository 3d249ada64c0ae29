# The Debian package: `cpack -G DEB` in a Release build, as scripts/package does.
# Adds the files Debian wants beside the program (copyright, changelog, manual page).

include(GNUInstallDirs)

# The package's version is the project's; a release without its changelog entry is a mistake.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog LUMVEX_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT LUMVEX_CHANGELOG_TOP MATCHES "^lumvex \\(${PROJECT_VERSION}\\)")
  message(WARNING "packaging/changelog does not start with version ${PROJECT_VERSION}")
endif()

# Debian wants the changelog and the manual page compressed with gzip -n, so that the
# package does not change with the time it was built.
set(LUMVEX_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${LUMVEX_PACKAGING_OUT})
set(LUMVEX_GZIPPED)
foreach(pair "changelog;changelog.gz" "lumvex.1;lumvex.1.gz")
  list(GET pair 0 in)
  list(GET pair 1 out)
  add_custom_command(
    OUTPUT ${LUMVEX_PACKAGING_OUT}/${out}
    COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/${in} > ${LUMVEX_PACKAGING_OUT}/${out}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${in}
    VERBATIM)
  list(APPEND LUMVEX_GZIPPED ${LUMVEX_PACKAGING_OUT}/${out})
endforeach()
add_custom_target(lumvex_package_docs ALL DEPENDS ${LUMVEX_GZIPPED})

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${LUMVEX_PACKAGING_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${LUMVEX_PACKAGING_OUT}/lumvex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lumvex developers")
set(CPACK_PACKAGE_CONTACT "lumvex developers <lumvex@lumvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send files to other computers on the local network")
set(CPACK_PACKAGE_DESCRIPTION
"lumvex sits in the system tray and sends files between computers on the same
local network. Computers running lumvex find each other by mDNS/DNS-SD; a file
can be sent to a device, received into a downloads folder after a question, or
downloaded by browsing the other computer's folders.

Every running copy is both server and client: there is no server and no
account. Between two lumvex computers every connection is encrypted with
TLS 1.3, and each computer remembers the other's certificate from their first
contact and refuses one that changes; a pairing code shown on both sides lets
the users confirm it. Every file is verified with SHA-256.
Devices that speak only the basic protocol are served without encryption.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Independent of the umask of whoever builds the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Discovery needs a running avahi-daemon; without it devices can still be added by address.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS avahi-daemon)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
