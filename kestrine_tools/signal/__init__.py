"""Signal numerics: what turns samples into records and back, and how good
the result is. `prepare` (outlier fence, fill values, offset and scale,
integer rounding), `codec` (the module, its errors converted), `residual`
and `bounded` (error bounds down to lossless), `record` (records made and
read), `quality` (errors and SNR), `settings` and `tune` (choosing settings
for a target)."""
