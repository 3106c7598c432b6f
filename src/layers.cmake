# The layers of src/, from the bottom, and the folders that each one's code may include: its
# own and those of layers below it ("config" is the generated build configuration). The
# application shell sits at the top; auth and cloud below it; state (the shared model: AppState,
# the session record, the cloud mirror) below them, which needs nothing but base and the
# configuration; context and web below that; base at the bottom. web is the web-view layer and
# knows nothing of the application: it sees only itself and base, not even the configuration.
#
# Read by src/CMakeLists.txt, which gives each library an include folder holding only these
# folders, and by tools/check_layers.cmake, which fails the build when an include line
# reaches outside them.
set(LUMRA_LAYERS base web context state auth cloud app)
set(LUMRA_LAYER_base base)
set(LUMRA_LAYER_web web base)
set(LUMRA_LAYER_context context web base config)
set(LUMRA_LAYER_state state base config)
set(LUMRA_LAYER_auth auth state context web base config)
set(LUMRA_LAYER_cloud cloud state context web base config)
set(LUMRA_LAYER_app app auth cloud state context web base config)
