// Browser client of the packet session protocol: not built yet.
