#pragma once

// The module's type library kdshellextLib: its id, version and help text, the four dual
// interfaces it declares (derived from IDispatch, no methods of their own) and the four coclasses
// with their class ids. IMenuHandler is declared only: the menu handler does not answer it.

#include "kdshellext/ComShell.h"

namespace kdshellext {

// A type library as it is registered: its id, version and help text (UTF-8).
struct TypeLibrary {
    GUID libid;
    unsigned short major;
    unsigned short minor;
    const char* help;
};

inline constexpr TypeLibrary kdshellextLib = {
    {0x6A12AFC2, 0x2EA0, 0x4D4A, {0x9F, 0x44, 0xAB, 0x0D, 0x79, 0xB4, 0xAC, 0x83}},
    1,
    0,
    u8"kdshellext 1.0 类型库"};

// ---- the dual interfaces ----

inline constexpr IID IID_IMenuHandler = {
    0xEF7301DC, 0xBD49, 0x48EF, {0x8F, 0x87, 0x4A, 0x70, 0x46, 0x49, 0x60, 0xE1}};
inline constexpr IID IID_IIconOverlayIgnore = {
    0xE8AD2F83, 0xE981, 0x48B0, {0xB3, 0x58, 0x0D, 0x65, 0x12, 0x6B, 0xE3, 0x77}};
inline constexpr IID IID_IIconOverlaySyncDone = {
    0x1C7E9122, 0xE662, 0x471A, {0xAD, 0x7C, 0xD0, 0x83, 0xEA, 0x32, 0xD8, 0xDC}};
inline constexpr IID IID_IIconOverlaySyncing = {
    0x3F3A6115, 0xBEEB, 0x4EAD, {0xA2, 0xA1, 0xD0, 0x5E, 0x15, 0x4C, 0x3E, 0x86}};

struct IMenuHandler : IDispatch {
protected:
    ~IMenuHandler() = default;
};
struct IIconOverlayIgnore : IDispatch {
protected:
    ~IIconOverlayIgnore() = default;
};
struct IIconOverlaySyncDone : IDispatch {
protected:
    ~IIconOverlaySyncDone() = default;
};
struct IIconOverlaySyncing : IDispatch {
protected:
    ~IIconOverlaySyncing() = default;
};

// ---- the coclasses ----

// A coclass of the library: its name (the ProgIDs and the description "<name> Class" are made
// from it) and its class id.
struct CoClass {
    const char* name;
    CLSID clsid;
};

inline constexpr CoClass MenuHandler = {
    "MenuHandler", {0xE8170AAE, 0xA9DA, 0x46F4, {0x9E, 0x55, 0x46, 0x0B, 0xFD, 0x35, 0x0B, 0x98}}};
inline constexpr CoClass IconOverlayIgnore = {
    "IconOverlayIgnore", {0x009A41DB, 0x3978, 0x49FE, {0xA5, 0x22, 0xA7, 0x8B, 0xF0, 0x0B, 0x01, 0x3A}}};
inline constexpr CoClass IconOverlaySyncDone = {
    "IconOverlaySyncDone", {0xDC098570, 0x10AF, 0x4CA8, {0x98, 0x21, 0xEC, 0x2F, 0x44, 0xE8, 0xB0, 0xBA}}};
inline constexpr CoClass IconOverlaySyncing = {
    "IconOverlaySyncing", {0xC47483AA, 0x5B4A, 0x4CF7, {0xAB, 0x40, 0xC3, 0xC6, 0x74, 0x3B, 0x94, 0xA0}}};

// The class ids by the names a host uses.
inline constexpr const CLSID& CLSID_MenuHandler = MenuHandler.clsid;
inline constexpr const CLSID& CLSID_IconOverlayIgnore = IconOverlayIgnore.clsid;
inline constexpr const CLSID& CLSID_IconOverlaySyncDone = IconOverlaySyncDone.clsid;
inline constexpr const CLSID& CLSID_IconOverlaySyncing = IconOverlaySyncing.clsid;

}  // namespace kdshellext
