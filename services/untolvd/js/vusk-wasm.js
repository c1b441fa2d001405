// Loader of the packet library compiled to WebAssembly: not built yet.
