// Built into the ThreadSanitizer builds only (see CMakeLists.txt).
//
// An exception handed from one thread to another (through std::exception_ptr, a std::future or
// a coroutine's completion) is freed by whichever thread drops the last reference. That count
// lives in the C++ runtime library, which is not built with ThreadSanitizer, so the sanitizer
// cannot see that the reader's read of what() comes before the other thread's free, and reports
// a race that cannot happen. Such reports free memory in one of two frames of that library: the
// release of the exception itself, or the destructor of the standard exception types, which
// keep their message in a string of the library's own.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "race:std::runtime_error::~runtime_error\n";
}
