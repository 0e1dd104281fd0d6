# LUN masking: unmasking lists and the changes of the LUN-mapping-and-masking table.
# (Sources join once the subsystem's masking declarations are in subsystem.h.)
