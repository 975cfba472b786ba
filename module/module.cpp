// The library's entry point and the first values of its globals live here.
