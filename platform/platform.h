// Everything the drivers may use of the platform, declared once.
#pragma once

#include "platform/configmg.h"
#include "platform/types.h"
#include "platform/vcomm.h"
#include "platform/vmm.h"
#include "platform/vpicd.h"
