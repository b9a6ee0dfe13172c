"""What the numcodecs codec (`kestrine_tools.numcodecs`) and the Zarr 3
codec (`kestrine_tools.zarr3`) share: their options, checked once
(`options`), and the chunk frame's lanes (`chunk`). The two codec modules
stay where users import them from."""
