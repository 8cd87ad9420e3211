// Replaced by the support folder code.
