// Filled in as the code under test lands.
