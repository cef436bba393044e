/* temp-probe: prints the board temperature once, through the board's sensor library.
 * The ADC sensor is preferred; the I2C sensor is only a fallback for boards without one, so a
 * failed ADC read is final. Failures are silent and reported by the exit status alone. */
#include <stdio.h>

#include "pexo_sensors.h"

enum {
    kI2cBus = 2,
    kI2cAddress = 0x48
};

static void printReading(float celsius) { printf("%f [C]\n", (double)celsius); }

int main(void) {
    float celsius = 0.0f;

    pexo_adc_temp_sensor* adc = adc_temp_sensor_new(0);
    if (adc != NULL) {
        const int ok = adc_temp_sensor_read_celsius(adc, &celsius) != 0;
        if (ok) printReading(celsius);
        adc_temp_sensor_free(adc);
        return ok ? 0 : 1;
    }

    pexo_i2c_temp_sensor* i2c = i2c_temp_sensor_new(kI2cBus, kI2cAddress);
    if (i2c == NULL) return 1;
    const int ok = i2c_temp_sensor_read_celsius(i2c, &celsius) != 0;
    if (ok) printReading(celsius);
    i2c_temp_sensor_free(i2c);
    return ok ? 0 : 1;
}
