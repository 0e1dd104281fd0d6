// Discovery's pieces that the provider's own lifecycle calls.
#pragma once

class CMorvaneProvider;

// Lets go of every subsystem of the provider: each one's tree is released first (the
// subsystem and its children hold references on each other), then the provider's reference.
// Objects that the disk service still holds stay alive until it releases them. Call it with
// the provider lock held, when the provider unloads.
void ReleaseSubSystems(CMorvaneProvider* provider);
