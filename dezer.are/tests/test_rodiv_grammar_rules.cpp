#include "grammar_test_util.h"
