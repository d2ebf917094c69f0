#ifndef TQ_EXPORT_H
#define TQ_EXPORT_H

// The library is built with hidden visibility; this marks what applications link against.
#define TQ_EXPORT __attribute__((visibility("default")))

#endif
