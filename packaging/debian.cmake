# Debian packages of the build tree, made there by `cpack -G DEB`: tolva, with the three
# programs and their manual pages, and tolva-dev, with the embedding kit. Debian's tools
# find the libraries the programs need (dpkg-shlibdeps); what Debian's policy asks of
# every package (compressed manual pages and changelog, a copyright file, stripped
# programs) is made here, so that lintian finds no error.
set(CPACK_PACKAGE_NAME tolva)
set(CPACK_PACKAGE_VENDOR "The Tolva developers")
# Who answers for the packages: a placeholder until whoever publishes them sets theirs.
set(TOLVA_PACKAGE_CONTACT "Tolva developers <tolva@example.org>"
    CACHE STRING "The Maintainer of the Debian packages")
set(CPACK_PACKAGE_CONTACT ${TOLVA_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(tolva_directory_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
# Directories as Debian wants them whatever the umask of whoever builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${tolva_directory_permissions})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${tolva_directory_permissions})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tolva)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "console interpreter for a small Forth-like stack language
Tolva reads programs of whitespace-separated tokens and runs them on one data
stack of double-precision numbers: interactively with line editing, from files
or from the command line. Users extend it with words, aliases and variables.
.
The package holds tolva, the program checker tolva-check, which reports what
will go wrong before a program runs, and tolva-lsp, a language server that
brings the checker's findings, completion and hover to editors.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME tolva-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "embedding kit for the Tolva stack language interpreter
Tolva is a console interpreter for a small Forth-like, token-based stack
language. This package holds its interpreter as a static library, with the
public headers, a CMake package (find_package(Tolva)) and a pkg-config file,
for programs that run Tolva code themselves.")

# The documentation files each package carries, compressed as Debian's tools do
# (gzip -9n: no name, no time stamp).
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
find_program(TOLVA_GZIP gzip)
set(tolva_manual_pages tolva.1 tolva-check.1)
if(tolva_lsp)
  list(APPEND tolva_manual_pages tolva-lsp.1)
endif()
set(tolva_compressed ${PROJECT_BINARY_DIR}/changelog.gz)
if(TOLVA_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                     COMMAND ${TOLVA_GZIP} -9n -c ${PROJECT_BINARY_DIR}/changelog
                             > ${PROJECT_BINARY_DIR}/changelog.gz
                     DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
  set(tolva_installed_pages)
  foreach(page IN LISTS tolva_manual_pages)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND ${TOLVA_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${page}
                               > ${PROJECT_BINARY_DIR}/man/${page}.gz
                       DEPENDS ${PROJECT_SOURCE_DIR}/${page} VERBATIM)
    list(APPEND tolva_compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
    list(APPEND tolva_installed_pages ${PROJECT_BINARY_DIR}/man/${page}.gz)
  endforeach()
  add_custom_target(tolva_compressed_docs ALL DEPENDS ${tolva_compressed})
  set(tolva_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
else()
  set(tolva_installed_pages ${tolva_manual_pages})
  list(TRANSFORM tolva_installed_pages PREPEND ${PROJECT_SOURCE_DIR}/)
  set(tolva_changelog ${PROJECT_BINARY_DIR}/changelog)
endif()
install(FILES ${tolva_installed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT runtime)
foreach(component_package runtime:tolva dev:tolva-dev)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${tolva_changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
if(TOLVA_STATIC_LIBS AND TOLVA_LIBEDIT_ARCHIVES_LINK)
  message(STATUS "Debian packages (cpack -G DEB): configure with -DTOLVA_STATIC_LIBS=OFF, since "
                 "Debian's policy wants no copy of libedit or ncurses inside tolva")
endif()

include(CPack)
