// The consumer again, compiled as C++: the header serves both languages.
#include "consumer.c"
