// export.cpp - the shared library's own translation unit; the exported
// functions come from the front-end module, linked in whole.
