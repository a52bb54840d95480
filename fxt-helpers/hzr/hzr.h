// Radio test hooks of the production line: Wi-Fi and Bluetooth checks and controls, the Wi-Fi
// transmit and receive tests and the GPS checks through "/system/bin/gpstest".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int hzr_path_check(void);
int hzr_wifiCheck(void);
int hzr_btCheck(void);
int hzr_wifiCtrl(int on);
int hzr_btCtrl(int on);
int hzr_TxCtrl(int on);
int hzr_RxCtrl(int on);
int hzr_SetTxRate(int rate);
int hzr_SetRxRate(int rate);
int hzr_SetTxChannel(int channel);
int hzr_SetTxPower(int power);
int hzr_SetRxChannel(int channel);
int hzr_TxTest(int flag, int power, int rate, int channel);
void hzr_RxTest(int flag, int channel, int rate, int* count);
int hzr_gpsCheck(void);
int hzr_gpsCtrl(int flag, int svid, int* out_svid, int* out_cnr);

#ifdef __cplusplus
}
#endif
