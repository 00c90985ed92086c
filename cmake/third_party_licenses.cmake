# The copyright files of the Debian packages whose code the static program links in:
# Boost (Asio, Beast, JSON), fmt (header-only), utf8proc, OpenSSL's libcrypto and the GCC
# runtime (libstdc++, libgcc). Installed as <docdir>/third-party-licenses/<package>, in
# the component third_party_licenses, which scripts/dist also copies into the archive.
# Boost's JSON package and its headers' share one copyright file, as do libstdc++'s and
# libgcc's, so one of each is enough.
set(corvane_linked_packages libboost1.81-dev libfmt-dev libutf8proc-dev libssl-dev libstdc++-12-dev)
foreach(pkg ${corvane_linked_packages})
  set(copyright /usr/share/doc/${pkg}/copyright)
  if(NOT EXISTS ${copyright})
    message(FATAL_ERROR "${copyright} not found: the static build needs ${pkg} installed (scripts/install-deps build)")
  endif()
  install(FILES ${copyright} DESTINATION ${CMAKE_INSTALL_DOCDIR}/third-party-licenses
          RENAME ${pkg} COMPONENT third_party_licenses)
endforeach()
