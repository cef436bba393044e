/* Our declarations of the board's closed temperature sensor library (libpexo_sensors).
 * Only the six calls temp-probe makes are declared. Handles are opaque: the library gives
 * them out and takes them back, and a null handle means the sensor could not be opened.
 * Read calls return nonzero on success, and only then fill in degrees Celsius. */
#ifndef KELPO_PROBE_PEXO_SENSORS_H
#define KELPO_PROBE_PEXO_SENSORS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pexo_adc_temp_sensor pexo_adc_temp_sensor;
typedef struct pexo_i2c_temp_sensor pexo_i2c_temp_sensor;

pexo_adc_temp_sensor* adc_temp_sensor_new(int channel);
int adc_temp_sensor_read_celsius(pexo_adc_temp_sensor* sensor, float* celsius);
void adc_temp_sensor_free(pexo_adc_temp_sensor* sensor);

pexo_i2c_temp_sensor* i2c_temp_sensor_new(int bus, int address);
int i2c_temp_sensor_read_celsius(pexo_i2c_temp_sensor* sensor, float* celsius);
void i2c_temp_sensor_free(pexo_i2c_temp_sensor* sensor);

#ifdef __cplusplus
}
#endif

#endif
