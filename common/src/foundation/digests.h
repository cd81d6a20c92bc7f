#pragma once
// The digest routines in one include.
#include "foundation/hmac.h"
#include "foundation/md5.h"
#include "foundation/sha1.h"
#include "foundation/sha256.h"
