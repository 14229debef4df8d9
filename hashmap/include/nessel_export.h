/* Marks the functions libnessel exports; everything else in the library stays hidden. */
#ifndef NESSEL_EXPORT_H
#define NESSEL_EXPORT_H

#if defined(__GNUC__)
#define NESSEL_API __attribute__((visibility("default")))
#else
#define NESSEL_API
#endif

#endif
