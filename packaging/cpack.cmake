# The Debian package: everything the install rules put under the prefix,
# in /usr. Its runtime dependencies are read from the programs' shared
# libraries; what the optional parts use (rootless Podman for the container
# tier, libcurl, which the credential proxy opens when it first needs it) is
# recommended, not required.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tarn developers <tarn@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "security boundary for Python environments")
set(CPACK_PACKAGE_DESCRIPTION [[tarn drives uv for every package operation and runs both the installs and
your own code inside an operating-system sandbox: installs reach package
registries and nothing else and cannot write your source tree; your code runs
with no network by default, an environment it cannot modify, and no access to
your credentials.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "podman, uidmap, libcurl4")
include(CPack)
