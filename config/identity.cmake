# Who the program is, for every configuration. Read before project(): the version here is the
# CMake project version, and everything else (the generated build_config.h, the User-Agent,
# the desktop entries, the tests) takes it from there. A release bump changes this file alone.
set(LUMRA_VERSION "1.0.1")
# The application identifier: D-Bus name, data folder, keyring service, desktop entry name.
set(LUMRA_IDENTIFIER "com.example.lumra.desktop")
# The product's name in Latin letters (desktop entries, notification sender) and as the user
# sees it in the program's own Arabic texts (window and notification titles, the tray).
set(LUMRA_PRODUCT_NAME "Lumra")
set(LUMRA_DISPLAY_NAME "لومرا")
set(LUMRA_BINARY_NAME "lumra")
# The product word of the HTTP User-Agent; the version follows it after a "/".
set(LUMRA_USER_AGENT_PRODUCT "LumraDesktop")
# Package metadata.
set(LUMRA_PACKAGE_NAME "lumra-desktop")
set(LUMRA_AUTHORS "Kestrin")
set(LUMRA_DESCRIPTION "${LUMRA_DISPLAY_NAME} — tasks, focus and meetings")
