// Loader of the signature library compiled to WebAssembly: not built yet.
