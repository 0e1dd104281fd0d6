// The module's three fixed identifiers. They are registered with COM and with the disk
// service and must never change between releases: tools keep them.
#pragma once

#include <vds/vds.h>

// {B371F52A-5A59-4739-B321-4733A1908F4E}: the COM class of the provider.
inline constexpr CLSID CLSID_MorvaneHwProvider = {
    0xB371F52A, 0x5A59, 0x4739, {0xB3, 0x21, 0x47, 0x33, 0xA1, 0x90, 0x8F, 0x4E}};

// {656A790F-AD71-40A7-ABD0-B6C3D493E3FE}: the provider id reported in VDS_PROVIDER_PROP::id.
inline constexpr GUID MORVANE_PROVIDER_ID = {
    0x656A790F, 0xAD71, 0x40A7, {0xAB, 0xD0, 0xB6, 0xC3, 0xD4, 0x93, 0xE3, 0xFE}};

// {9662E467-DADF-4AB2-9264-FC756872227D}: the version id reported in VDS_PROVIDER_PROP::guidVersionId.
inline constexpr GUID MORVANE_PROVIDER_VERSION_ID = {
    0x9662E467, 0xDADF, 0x4AB2, {0x92, 0x64, 0xFC, 0x75, 0x68, 0x72, 0x22, 0x7D}};
