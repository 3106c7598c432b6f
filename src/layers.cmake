# The layers of src/, from the bottom, and the folders that each one's code may include: its
# own and some of those below it ("config" is the generated build configuration). base is at
# the bottom; web, the web-view layer, above it; the desktop facilities (tray, shortcuts,
# autostart, deep links, notifications, window state, updater) above web; then context (the
# application context); state (the shared model: AppState, the session record, the cloud
# mirror); auth and cloud; the application shell at the top. web and the facilities know
# nothing of the application: they see only themselves, the layers below and base, not even
# the configuration.
#
# A layer's detail/ folder (src/web/detail/) holds its internals: only the layer's own code
# includes them (tests may).
#
# Read by src/CMakeLists.txt, which gives each library an include folder holding only these
# folders, and by tools/check_layers.cmake, which fails the build when an include line
# reaches outside them.
set(LUMRA_LAYERS base web facilities context state auth cloud app)
set(LUMRA_LAYER_base base)
set(LUMRA_LAYER_web web base)
set(LUMRA_LAYER_facilities facilities web base)
set(LUMRA_LAYER_context context facilities web base config)
set(LUMRA_LAYER_state state base config)
set(LUMRA_LAYER_auth auth state context web base config)
set(LUMRA_LAYER_cloud cloud state context web base config)
set(LUMRA_LAYER_app app auth cloud state context facilities web base config)
