// Forwarding header, kept only while other files still include it: the
// services it once declared provisionally now have their owners' headers.
// Include those instead; this file goes away when nothing includes it.
#pragma once
#include "prim/prOs.h"
#include "prim/prServices.h"
#include "prim/prUserApi.h"
#include "stack/flavour.h"
#include "stack/stackServices.h"
#include "tran/nmServices.h"
#include "tran/tServices.h"
