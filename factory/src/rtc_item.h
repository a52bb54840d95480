// The real-time clock item (id 9): programs the clock and its wake alarm and passes once the
// alarm interrupt arrives; the clock is set back afterwards.
#pragma once

int rtc_init();
