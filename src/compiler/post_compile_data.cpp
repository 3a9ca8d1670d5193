// The validated parameters of a compile submission.
#include "compiler/post_compile_data.hpp"
