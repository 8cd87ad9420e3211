// Filled by the crypto wrappers.
