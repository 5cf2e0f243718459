"""Reserved for the example-dataset service's API; defines no names yet."""
