# A release made with -chunks updates an installation from the chunk store:
# only the changed chunks travel, the patch packet is never fetched.
delta_update
