// The shared library is made of the engine libraries linked whole.
