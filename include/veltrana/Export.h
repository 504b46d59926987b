#pragma once

/// Marks what the shared library exports: the classes and functions that
/// include/ declares. Everything else in the library is hidden, so an app
/// links against the public API only. A class marked with it also exports its
/// vtable and type information, which an app needs to derive from it (a
/// delegate, a route) or to catch it (VeltranaError).
#if defined(__GNUC__) || defined(__clang__)
#define VELTRANA_EXPORT __attribute__((visibility("default")))
#else
#define VELTRANA_EXPORT
#endif

/// Keeps a class of the kit's own out of the exports where it would otherwise
/// inherit them (a helper nested in an exported class).
#if defined(__GNUC__) || defined(__clang__)
#define VELTRANA_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define VELTRANA_NO_EXPORT
#endif
